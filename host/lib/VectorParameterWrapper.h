#pragma once

#include "host/lib/ParameterWrapperBase.h"

#include <string>
#include <utility>

namespace Ostrelan
{
	/// Wraps a parameter that holds a fixed-size Eigen vector (Parameter<Vector2d>, Parameter<Vector3d>):
	/// one value per component, in order, named label + " x", " y", " z", " w". The label defaults to the
	/// parameter's key.
	template <typename P>
	class VectorParameterWrapper : public ParameterWrapperBase
	{
	public:
		using Vector = typename P::ValueType;

		explicit VectorParameterWrapper(P& parameter, std::string label = "")
			: m_parameter(parameter)
			, m_label(label.empty() ? parameter.name() : std::move(label))
		{
		}

		int dim() const override { return int(Vector::RowsAtCompileTime); }

		void deserialize(const double* x) override
		{
			Vector v;
			for (int i = 0; i < dim(); ++i)
				v(i) = x[i];
			m_parameter.setValue(v);
		}

		void serialize(double* x) const override
		{
			const Vector& v = m_parameter.value();
			for (int i = 0; i < dim(); ++i)
				x[i] = v(i);
		}

		std::string name(int i) const override
		{
			static const char* axes[] = {"x", "y", "z", "w"};
			if (i < 0 || i >= dim())
				return std::string();
			return m_label + " " + (i < 4 ? axes[i] : std::to_string(i));
		}

		std::unique_ptr<ParameterWrapperBase> clone() const override
		{
			return std::make_unique<VectorParameterWrapper>(m_parameter, m_label);
		}

		const std::string& label() const { return m_label; }

	private:
		P& m_parameter;
		std::string m_label;
	};
}
