/*
 * Combines a data term with weighted regularisation terms into one cost, gradient and Hessian, and
 * writes and reads their settings. Both constructors end in the same plain-pointer view,
 * m_dataTerm and m_regTerms, which the operations work on; the owning one also keeps the objects
 * behind those pointers alive. Value, gradient and Hessian first ask missingFunctional whether the
 * enabled parts are complete, then start from the data term and add each enabled term scaled by
 * its current factor. The overloads without x work at the borrowed set m_x.
 */
#include "ct/reconstruction/problems/OptimizationProblem.h"

#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/problems/Functional.h"
#include "host/core/BlockAttributes.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <limits>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kOptimizationProblemCategory = "CT.OptimizationProblem";

		/// Why value, gradient and Hessian cannot be formed (empty when they can): every enabled part needs
		/// its functional, which only a hand-made (non-owning) problem can lack.
		std::string missingFunctional(const Functional* dataTerm, const std::list<OptimizationProblem::RegTerm>& regTerms)
		{
			if (!dataTerm)
				return "The optimization problem has no data term.";
			// Disabled terms may lack either pointer, because the operations skip them before
			// dereferencing.
			for (const OptimizationProblem::RegTerm& term : regTerms)
				if (term.enabled && (!term.functional || !term.factor))
					return "An enabled regularization term of the optimization problem has no functional or no factor.";
			return {};
		}
	}

	OptimizationProblem::OptimizationProblem(SharedImageSet& x, Functional* dataTerm, const std::list<RegTerm>& regTerms)
		: m_x(x)
		, m_dataTerm(dataTerm)
		, m_regTerms(regTerms)
	{
	}

	OptimizationProblem::OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm, std::list<RegTermOwning> regTerms)
		: m_x(x)
		, m_dataTerm(nullptr)
		, m_ownedDataTerm(std::move(dataTerm))
		, m_ownedRegTerms(std::move(regTerms))
	{
		// m_dataTerm is declared before m_ownedDataTerm and so initialised earlier; it is set
		// here, once the owner holds the object.
		m_dataTerm = m_ownedDataTerm.get();
		// A std::list never moves its elements, so the factor pointers stay valid for the problem's life.
		for (RegTermOwning& owned : m_ownedRegTerms)
			m_regTerms.push_back(RegTerm{&owned.factor, owned.functional.get(), true});
	}

	OptimizationProblem::~OptimizationProblem()
	{
		m_ownedRegTerms.clear();
		m_ownedDataTerm.reset();
		m_regTerms.clear();
	}

	float OptimizationProblem::eval(const SharedImageSet& x) const
	{
		if (const std::string missing = missingFunctional(m_dataTerm, m_regTerms); !missing.empty())
		{
			LOG_ERROR(kOptimizationProblemCategory, missing);
			// NaN fails every ordered comparison, so it cannot pass for a low cost.
			return std::numeric_limits<float>::quiet_NaN();
		}
		float value = m_dataTerm->eval(x);
		for (const RegTerm& term : m_regTerms)
		{
			if (!term.enabled)
				continue;
			// With a data value of 2, a factor of 0.01 and a term value of 50, the cost becomes
			// 2.5.
			const float weighted = term.functional->eval(x) * *term.factor;
			value = value + weighted;
		}
		return value;
	}

	float OptimizationProblem::eval() const
	{
		return eval(m_x);
	}

	Status OptimizationProblem::gradient(const SharedImageSet& x, SharedImageSet& grad, const Selection* subset,
		const ImageMath::ExprBase* update) const
	{
		if (const std::string missing = missingFunctional(m_dataTerm, m_regTerms); !missing.empty())
		{
			LOG_ERROR(kOptimizationProblemCategory, missing);
			return Status::InvalidInput;
		}

		bool anyEnabled = false;
		for (const RegTerm& term : m_regTerms)
			anyEnabled = anyEnabled || term.enabled;
		// With nothing to add, the data term can fill grad and take the update itself, which
		// spares the temporary and the scratch set.
		if (!anyEnabled)
			return m_dataTerm->gradient(x, grad, subset, update);

		const SharedImage* focused = x.get(-1);
		if (!focused)
		{
			LOG_ERROR(kOptimizationProblemCategory, "The solution set holds no image.");
			return Status::InvalidInput;
		}
		const int channels = focused->descriptor().channels;
		// An update without its Variable would throw the gradient away; refuse it before anything is written.
		bool noVariable = false;
		// The sum is gathered in the temporary when there is one, so that grad keeps its earlier
		// content until the update combines the two at the end.
		std::unique_ptr<SharedImageSet> temporary =
			detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, grad, channels, true, &noVariable).second;
		if (noVariable)
			return Status::Failure;
		SharedImageSet& target = temporary ? *temporary : grad;

		// One scratch set serves every term: regularisation gradients are formed on the whole solution.
		const std::unique_ptr<SharedImageSet> scratch = grad.clone();

		// The data term gets a null update and overwrites target: the caller's update must act
		// once on the finished sum, not on each part. The subset restricts this term only.
		Status status = m_dataTerm->gradient(x, target, subset, nullptr);
		if (status != Status::Success)
			return status;

		for (const RegTerm& term : m_regTerms)
		{
			if (!term.enabled)
				continue;
			status = term.functional->gradient(x, *scratch, nullptr, nullptr);
			if (status != Status::Success)
				return status;
			using Leaf = ImageMath::Array<SharedImageSet>;
			Leaf targetLeaf(&target);
			// Adds the weighted term to the running sum: a target voxel of 3, a scratch voxel of 2
			// and a factor of 0.5 give 4.
			if (!targetLeaf.tryAssign(Leaf(&target) + ImageMath::Scalar<float>(*term.factor) * Leaf(scratch.get())))
				return Status::Failure;
		}

		if (update)
		{
			ImageMath::Array<SharedImageSet> gradLeaf(&grad);
			if (!update->eval(gradLeaf, &target))
				return Status::Failure;
		}
		return Status::Success;
	}

	Status OptimizationProblem::gradient(SharedImageSet& grad, const Selection* subset, const ImageMath::ExprBase* update) const
	{
		return gradient(m_x, grad, subset, update);
	}

	std::unique_ptr<LinearOperator> OptimizationProblem::hessian(const SharedImageSet& x) const
	{
		if (const std::string missing = missingFunctional(m_dataTerm, m_regTerms); !missing.empty())
		{
			LOG_ERROR(kOptimizationProblemCategory, missing);
			// A null operator would stand for the identity, a wrong Hessian rather than none.
			throw std::invalid_argument(missing);
		}
		std::unique_ptr<LinearOperator> H = m_dataTerm->hessian(x);
		for (const RegTerm& term : m_regTerms)
		{
			if (!term.enabled)
				continue;
			std::unique_ptr<LinearOperator> Hi = term.functional->hessian(x);
			// S is the factor times the identity on the solution space. Each round wraps the tree
			// so far as the left operand, so two terms give (H_D + S1 H1) + S2 H2.
			std::unique_ptr<LinearOperator> S = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(
				ImageMath::Scalar<float>(*term.factor), m_x);
			H = std::move(H) + (std::move(S) * std::move(Hi));
		}
		return H;
	}

	std::unique_ptr<LinearOperator> OptimizationProblem::hessian() const
	{
		return hessian(m_x);
	}

	void OptimizationProblem::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		if (m_dataTerm)
		{
			Properties* group = properties->subProperties("DataTerm", true);
			setBlockAttribute(*group, "label", "Data Term");
			m_dataTerm->configuration(group);
		}
		// Disabled terms are written too, because configure matches groups to terms by position;
		// leaving one out would shift the settings of those after it.
		for (const RegTerm& term : m_regTerms)
		{
			Properties* group = properties->addSubProperties("RegTerm");
			setBlockAttribute(*group, "label", "Regularization Term");
			group->setParam("enabled", term.enabled);
			group->setParamType("enabled", PropertiesDetail::TypeBool);
			if (term.factor)
			{
				group->setParam("factor", *term.factor);
				// The term's weight in the cost: below 0 it would reward what the term is there to hold down.
				group->setParamAttributes("factor", Properties::Attributes{{"decimals", "8"}, {"min", "0"}});
			}
			if (term.functional)
				term.functional->configuration(group);
		}
	}

	void OptimizationProblem::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		if (m_dataTerm)
			m_dataTerm->configure(properties->subProperties("DataTerm"));
		// Groups and terms are paired in order until either runs out: with three groups and two
		// terms the third group is ignored, and with one group the second term keeps its settings.
		const std::vector<const Properties*> groups = properties->subPropertiesAll("RegTerm");
		auto term = m_regTerms.begin();
		for (size_t i = 0; i < groups.size() && term != m_regTerms.end(); ++i, ++term)
		{
			const Properties* group = groups[i];
			group->param("enabled", term->enabled);
			// The factor is written through the pointer, so configuring a view also changes the
			// weight in the owning problem, while enabled changes only in this list.
			if (term->factor)
				group->param("factor", *term->factor);
			if (term->functional)
				term->functional->configure(group);
		}
	}
}
