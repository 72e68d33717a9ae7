/*
 * Presents several settings as one flat array of doubles. Each added setting is wrapped in a child
 * object, and reading, writing and naming walk the children in the order they were added, each
 * child taking as many values as its dim() reports. The children refer to settings owned
 * elsewhere, so copying a wrapper copies the structure but not the settings behind it.
 */
#include "host/lib/CombinedParameterWrapper.h"

#include "host/lib/MatrixParameterWrapper.h"
#include "host/lib/VectorParameterWrapper.h"

namespace Ostrelan
{
	namespace
	{
		// One double setting as one value, named by its label.
		class ScalarParameterWrapper : public ParameterWrapperBase
		{
		public:
			// Holds a reference, so the setting must outlive this wrapper and its clones.
			ScalarParameterWrapper(Parameter<double>& parameter, std::string label)
				: m_parameter(parameter)
				, m_label(std::move(label))
			{
			}
			int dim() const override { return 1; }
			void deserialize(const double* x) override { m_parameter.setValue(x[0]); }
			void serialize(double* x) const override { x[0] = m_parameter.value(); }
			std::string name(int i) const override { return i == 0 ? m_label : std::string(); }
			std::unique_ptr<ParameterWrapperBase> clone() const override
			{
				// The clone is bound to the same setting: a deserialize through either one is seen
				// by both.
				return std::make_unique<ScalarParameterWrapper>(m_parameter, m_label);
			}

		private:
			Parameter<double>& m_parameter;
			std::string m_label;
		};
	}

	CombinedParameterWrapper::CombinedParameterWrapper(const CombinedParameterWrapper& other)
	{
		for (const auto& c : other.m_children)
			m_children.push_back(c->clone());
	}

	CombinedParameterWrapper& CombinedParameterWrapper::operator=(const CombinedParameterWrapper& other)
	{
		if (this != &other)
		{
			// The clones are collected aside first, so an exception while cloning leaves the
			// present children as they were.
			std::vector<std::unique_ptr<ParameterWrapperBase>> children;
			for (const auto& c : other.m_children)
				children.push_back(c->clone());
			m_children = std::move(children);
		}
		return *this;
	}

	CombinedParameterWrapper::~CombinedParameterWrapper() = default;

	void CombinedParameterWrapper::addParamWrapper(Parameter<double>& parameter)
	{
		m_children.push_back(std::make_unique<ScalarParameterWrapper>(parameter, parameter.name()));
	}

	void CombinedParameterWrapper::addParamWrapper(Parameter<Eigen::Vector2d>& parameter)
	{
		m_children.push_back(std::make_unique<VectorParameterWrapper<Parameter<Eigen::Vector2d>>>(parameter));
	}

	void CombinedParameterWrapper::addParamWrapper(Parameter<Eigen::Vector3d>& parameter)
	{
		m_children.push_back(std::make_unique<VectorParameterWrapper<Parameter<Eigen::Vector3d>>>(parameter));
	}

	void CombinedParameterWrapper::addParamWrapper(Parameter<Eigen::Matrix4d>& parameter)
	{
		m_children.push_back(std::make_unique<MatrixParameterWrapper<Parameter<Eigen::Matrix4d>>>(parameter));
	}

	void CombinedParameterWrapper::addParamWrapper(const ParameterWrapperBase& wrapper)
	{
		// Cloning leaves the caller's object free to go away. A combined wrapper passed here
		// becomes a single nested child rather than being flattened.
		m_children.push_back(wrapper.clone());
	}

	int CombinedParameterWrapper::dim() const
	{
		int n = 0;
		for (const auto& c : m_children)
			n += c->dim();
		return n;
	}

	void CombinedParameterWrapper::deserialize(const double* x)
	{
		for (const auto& c : m_children)
		{
			// The child reads from the front of what remains, then x moves past its values. With
			// children of 1, 3 and 6 values, they start at offsets 0, 1 and 4. The caller's array
			// must hold dim() values, since no length is checked.
			c->deserialize(x);
			x += c->dim();
		}
	}

	void CombinedParameterWrapper::serialize(double* x) const
	{
		for (const auto& c : m_children)
		{
			c->serialize(x);
			x += c->dim();
		}
	}

	std::string CombinedParameterWrapper::name(int i) const
	{
		if (i < 0)
			return std::string();
		for (const auto& c : m_children)
		{
			// Here i is relative to the current child. With children of 1 and 3 values, index 2 is
			// not below 1, becomes 1, and names the second child's component 1. An index past the
			// end falls out of the loop and gives an empty name.
			if (i < c->dim())
				return c->name(i);
			i -= c->dim();
		}
		return std::string();
	}

	std::unique_ptr<ParameterWrapperBase> CombinedParameterWrapper::clone() const
	{
		return std::make_unique<CombinedParameterWrapper>(*this);
	}
}
